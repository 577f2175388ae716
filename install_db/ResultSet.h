// An in-memory table of query results: fixed column names, rows of texts (a NULL value is the empty
// text). The product queries fill one per statement and read the values by row and column.
#pragma once

#include <string>
#include <vector>

class ResultSet {
public:
    explicit ResultSet(std::vector<std::string> columnNames);

    // Index of the first column with exactly this name, else -1.
    int getColumnIndex(const std::string& name) const;
    bool getColumnNames(std::vector<std::string>& out) const;
    int getNumberOfColumns() const { return static_cast<int>(columnNames_.size()); }
    int getNumberOfRows() const { return static_cast<int>(rows_.size()); }

    // False, output unchanged, for a row or column outside the table.
    bool getValueAtRowAndColumn(int row, int column, std::string& out) const;
    bool setValueAtRowAndColumn(int row, int column, const std::string& value);
    bool setValueForKeyAtRow(const std::string& columnName, int row, const std::string& value);
    // Appends a row of empty texts and gives its index.
    bool addNewRecord(int& rowIndex);

private:
    bool inRange(int row, int column) const;

    std::vector<std::string> columnNames_;
    std::vector<std::vector<std::string>> rows_;
};
